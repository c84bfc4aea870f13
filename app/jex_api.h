/* The install-manager library's entry points and the records it exchanges with the installer.
   Plain C, natural layout: the library and the installer are built by the same compiler. */
#ifndef TRELL_APP_JEX_API_H
#define TRELL_APP_JEX_API_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JexStatusRecord {
  float percent; /* progress of the current phase, 0-100 */
  int kind;      /* 0 status, 1-3 download started/ended/error, 4-5 install, 6-7 update */
  float completeBeforeCancel;
  int reserved1;
  int reserved2;
  int status; /* a library status: 0 progress, otherwise an error */
  unsigned char retryable;
  char* proxyUserName; /* written by the callback when it answers a retry of 212 */
  char* proxyPassword;
  float downloadRate;
  int buttonClickTime;
  const char* errorSubcodeText;
  int subCode;
} JexStatusRecord;

typedef int (*JexStatusCallback)(JexStatusRecord* record);

typedef struct JexWorkflowRequest {
  int installMode;
  JexStatusCallback statusCallback;
  const char* applicationXml;
  const char* proxyUserName;
  const char* proxyPassword;
  int reserved;
} JexWorkflowRequest;

typedef struct JexWorkflowResult {
  int word0;
  int word1;
} JexWorkflowResult;

typedef void* JexLibraryRef;

typedef int (*jex_startWorkflow_fn)(JexWorkflowRequest* request, JexWorkflowResult* result);
typedef void (*jex_getInstallStatus_fn)(char** text);
typedef void (*jex_freeString_fn)(char** text);
typedef int (*jex_getInstalledPackagesInfo_fn)(JexLibraryRef ref, char** xml);
typedef int (*jex_createLibraryRef_fn)(JexLibraryRef* ref, const char* baseFolder);
typedef void (*jex_freeLiraryRef_fn)(JexLibraryRef ref);

int jex_startWorkflow(JexWorkflowRequest* request, JexWorkflowResult* result);
void jex_getInstallStatus(char** text);
void jex_freeString(char** text);
int jex_getInstalledPackagesInfo(JexLibraryRef ref, char** xml);
int jex_createLibraryRef(JexLibraryRef* ref, const char* baseFolder);
void jex_freeLiraryRef(JexLibraryRef ref);

#ifdef __cplusplus
}
#endif

#endif
