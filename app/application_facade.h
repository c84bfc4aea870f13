// The process-wide owner of the installer's log file, session record, workflow manager and view
// mediator: it starts and ends an installer run.
#pragma once

#include <optional>
#include <string>

#include "app/qar_session_proxy.h"
#include "app/view_mediator.h"
#include "app/workflow_manager.h"
#include "trellutils/log_target.h"
#include "trellutils/logger.h"

class ApplicationFacade {
 public:
  // Creates the instance on first use (main thread).
  static ApplicationFacade* getInstance();
  static bool exists();
  // Stops and joins the workflow threads, then destroys the instance; nothing without one.
  static void destroyInstance();

  bool init();
  QarSessionProxy* getSessionProxy() { return &session; }
  ViewMediator* getViewMediator() { return &viewMediator; }
  WorkflowManager* getWorkflowManager() { return &workflowManager; }
  trell::Logger* getLogger() { return logger; }
  bool startWorkflow();

  std::string installedHxaVersion;

 private:
  ApplicationFacade();
  ~ApplicationFacade();
  ApplicationFacade(const ApplicationFacade&) = delete;
  ApplicationFacade& operator=(const ApplicationFacade&) = delete;

  trell::LogTargetDefault logTarget{"Qar"};
  QarSessionProxy session;
  WorkflowManager workflowManager;
  ViewMediator viewMediator;
  std::optional<trell::Logger> loggerStore;
  trell::Logger* logger = nullptr;
};

// The run-location refusal: the folder holding the bundle's folder must be neither the desktop
// app's nor the manager application's folder. Paths are compared in their real forms.
bool isForbiddenRunLocation(const std::string& bundleParent, const std::string& nimbrelFolder,
                            const std::string& larkspanFolder);

constexpr const char* kQarVersion = "4.0.1.188";
