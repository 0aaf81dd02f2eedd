// Test sessions only (tests/e2e/gnome_shell.py installs it into a throwaway home): GNOME 43
// has no --unsafe-mode option, and without unsafe mode org.gnome.Shell.Eval refuses to run.
'use strict';

function init() {
}

function enable() {
    global.context.unsafe_mode = true;
}

function disable() {
    global.context.unsafe_mode = false;
}
