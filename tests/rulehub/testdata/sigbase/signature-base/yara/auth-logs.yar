rule log_c { strings: $a = "failed password" nocase condition: $a }
