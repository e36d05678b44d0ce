#!/bin/sh
echo "Linux privilege escalation checks"
