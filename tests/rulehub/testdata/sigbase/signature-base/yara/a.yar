rule apt_a { strings: $a = "APT-A-MARKER" condition: $a }
