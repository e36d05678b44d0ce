<?php
$name = htmlspecialchars($_POST['name'] ?? '', ENT_QUOTES);
$mail = filter_var($_POST['mail'] ?? '', FILTER_VALIDATE_EMAIL);
if ($mail) {
    mail('info@example.org', 'Contact form', "From: $name <$mail>");
}
echo "Thank you, $name.";
