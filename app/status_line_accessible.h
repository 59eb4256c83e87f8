#pragma once

class QLabel;

// Shows the label to assistive technology as the window's status bar, which
// a screen reader's command for reading the status bar finds: its text as
// the name, the reason of a failure as the description. A plain label is
// skipped by such a command, and takes no focus to be read by.
void show_as_status_bar(QLabel* label);
