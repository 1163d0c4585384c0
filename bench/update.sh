#!/bin/sh
# The update as people write it in a shell script, for comparison.
pkill -KILL -f "Korvanix Launcher 2.0.exe"
mv "Korvanix Launcher 2.0.exe" Launcher.bk
mv Launcher.bin "Korvanix Launcher 2.0.exe"
: > done
"./Korvanix Launcher 2.0.exe" &
