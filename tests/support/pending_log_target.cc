// Link-time stand-in until the log file target lands: a weak definition yields to the real one.
#include "trellutils/log_target.h"

namespace trell {
__attribute__((weak)) void LogTargetBase::setLevel(int asked) { level = asked; }
}  // namespace trell
