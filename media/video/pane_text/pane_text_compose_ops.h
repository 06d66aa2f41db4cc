#pragma once
// Plugs the pane text decider into the compositor's text seam. Called once
// per process before compositors are created (the program that links both
// does it at start-up); compositors created afterwards lay out their pane
// texts with the decider.

// Installs the decider's operations into the compositor.
void pane_text_install_compose_ops();
