// Launch options and install modes: the option table into the session, the install mode from the
// options and the folders beside the bundle, and the first workflow state.
#pragma once

#include <string>

#include "trellutils/logger.h"

class QarSessionProxy;

// `bundleHolder` is the folder that holds the application bundle (special folder 17); null when
// it could not be resolved, in which case the mode stays as it is. Answers whether the paths
// could be built.
bool applyLaunchOptions(QarSessionProxy& session, const std::string* bundleHolder,
                        trell::AbstractLogger* logger);
