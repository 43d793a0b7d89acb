#include "shell/features.h"

namespace pelmar {

Features installed_features() { return {}; }

}  // namespace pelmar
