// The console's own diagnostics. Its records carry no component and no
// context (it sets no defaults) and name the source file "Dlg"; ENSURE and
// the ReportError hook are those of TSTQ.h, the hook defined in
// ReportError.cc.
#pragma once

#include "TSTQ.h"

inline constexpr WCHAR THIS_FILE[] = u"Dlg";
