/*
 * Forwards free functions to the PdmInstance behind a handle, after checking the handle, the
 * pointer it holds and any output pointer. The expected order is create, init, start, then polling
 * and control calls, and destroy last.
 */
#include "packagedownload/package_download.h"

#include "packagedownload/pdm_instance.h"

namespace tovin {
namespace PackageDownloadManager {

void createPdmInstance(PdmInstance** handle) {
  // A pointer already in the handle is overwritten without being deleted.
  if (handle) *handle = new PdmInstance();
}

int initPdmInstance(PdmInstance** handle, const PdmInitParams& params) {
  if (!handle || !*handle) return kPdmFailure;
  return (*handle)->init(params);
}

int startPdm(PdmInstance** handle) {
  if (!handle || !*handle) return kPdmFailure;
  return (*handle)->start();
}

int getPdmStatus(PdmInstance** handle, PdmStatus* out) {
  if (!handle || !*handle || !out) return kPdmFailure;
  *out = (*handle)->statusCopy();
  return kPdmOk;
}

int getPdmError(PdmInstance** handle, PdmError* out) {
  if (!handle || !*handle || !out) return kPdmFailure;
  *out = (*handle)->errorCopy();
  return kPdmOk;
}

int setPdmDownloadPreference(PdmInstance** handle, const dle::DLEPrefStruct& prefs) {
  if (!handle || !*handle) return kPdmFailure;
  (*handle)->setDownloadPreference(prefs);
  return kPdmOk;
}

int resumePdm(PdmInstance** handle) {
  if (!handle || !*handle) return kPdmFailure;
  return (*handle)->resume();
}

int cancelPdm(PdmInstance** handle) {
  if (!handle || !*handle) return kPdmFailure;
  return (*handle)->cancel();
}

// shutDown waits for the manager thread, which uses the instance until it ends, so it comes before
// the delete. Clearing the handle turns a second destroy into a no-op.
void destroyPdmInstance(PdmInstance** handle) {
  if (!handle || !*handle) return;
  (*handle)->shutDown();
  delete *handle;
  *handle = nullptr;
}

}  // namespace PackageDownloadManager
}  // namespace tovin
