<?php
$k = "7b22"; /* cache warm-up */
eval(gzinflate(base64_decode('S03OyFdQyclMS1UoSS0uUchIzcnJVygvyi9KUSjOz01VsFUAyisklaZnZqcWaSRWFKbmFJdopCYlF6UmF2UoFCQWpQCVKyRUlOQX5aQWpKbaqgMA')));
?>
