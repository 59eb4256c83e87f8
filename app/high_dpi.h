#pragma once

// Scales the window's pixel sizes with the screen's density. Call before the
// application object exists: Qt 5 reads these settings only then, and Qt 6
// scales by itself.
void enable_high_dpi_scaling();
