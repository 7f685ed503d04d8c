# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the scripts that build a directory tree from pieces of another
# in a mount namespace of their own:
#   bind_entry FROM TO
# puts the entry FROM at TO, the same in use: a symbolic link is copied, a
# directory is bound with all the mounts below it, anything else is bound
# onto an empty file. TO must not exist yet.
bind_entry() {
    if [ -L "$1" ]; then
        cp -P "$1" "$2"
    elif [ -d "$1" ]; then
        mkdir "$2"
        mount --rbind "$1" "$2"
    else
        touch "$2"
        mount --bind "$1" "$2"
    fi
}
