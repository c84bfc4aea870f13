// The log file target lands separately; until it does, this weak no-op lets the fuzz binaries
// link. The real definition wins as soon as it exists, and this file can then go.
#include "trellutils/log_target.h"

__attribute__((weak)) void trell::LogTargetBase::setLevel(int) {}
