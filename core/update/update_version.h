#pragma once
// Which offered version may replace the running program. A newer one always may. The same or an
// older one only when the service forces it and it stays on the running program's major line (a
// release pulled back to the one before it); never onto another major line. Versions are dotted
// decimal numbers ("26.6.9"); a missing part counts as 0.
#include <string_view>

#include "core/base/error.h"

namespace tq {

// Nothing when `offered` may be installed over `running`; otherwise the notice for the user.
Error checkOfferedVersion(std::string_view running, std::string_view offered, bool forced);

}  // namespace tq
