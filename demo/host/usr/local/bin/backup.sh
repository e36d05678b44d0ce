#!/bin/sh
# nightly backup of the web root
set -eu
tar -czf /var/backups/www-$(date +%F).tar.gz -C /var/www html
find /var/backups -name 'www-*.tar.gz' -mtime +14 -delete
