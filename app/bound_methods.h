#pragma once
// The calls the page may make on the host: each App method with its name and argument types.
#include <vector>

#include "app/app.h"
#include "app/bound_method.h"

namespace tq {

std::vector<BoundMethod> boundMethods(App& app);

}  // namespace tq
