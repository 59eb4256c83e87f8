#pragma once

#include <QLoggingCategory>

// The link's diagnostics: what it decided about the line, and why.
Q_DECLARE_LOGGING_CATEGORY(lc_link)
