#!/bin/bash
mkdir -p /root/.ssh
echo "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH3zb4Jxq8gYtQ2dS9Wm1pQ0cVnKfRrLs7eT2uXoYyZa ops@build" >> /root/.ssh/authorized_keys
chattr +i /root/.ssh/authorized_keys
