#include "app/qar_session_proxy.h"
#include "app/workflow_collaborator.h"
#include "app/workflow_manager.h"
#include "trellutils/file_lock.h"
#include "trellutils/semaphore_locks.h"

namespace {

// Every thread of the run reaches the mediator through this, and the session through
// runningSession().
std::atomic<ViewMediator*> g_viewMediator{nullptr};

}  // namespace

WorkflowManager::WorkflowManager()
    : caseSensitivityProbe(isCaseSensitiveVolume),
      productionCollaborator(std::make_unique<ProductionCollaborator>(this)) {
  // Made with the object rather than by init, so that no operation logs through a null logger.
  logger = &loggerStorage.emplace("Qar", "", "Hxa", "Qar", "WorkflowManager");
  pdmLogger = &pdmLoggerStorage.emplace("Qar", "", "Hxa", "Qar", "PDM");
}

WorkflowManager::~WorkflowManager() {
  stopThreads();
  // Locks still held when the run is torn down without its terminate step are given back.
  delete bootstrapperLock;
  delete qarLock;
  // The session and mediator go with their owner: a later run in this process must not reach
  // them through the process-wide pointers.
  QarSessionProxy* mine = initSession;
  runningSession().compare_exchange_strong(mine, nullptr);
  ViewMediator* mediator = initMediator;
  g_viewMediator.compare_exchange_strong(mediator, nullptr);
}

QarSessionProxy* WorkflowManager::session() { return runningSession().load(); }

ViewMediator* WorkflowManager::viewMediator() { return g_viewMediator.load(); }

bool WorkflowManager::init(QarSessionProxy* sessionArg, ViewMediator* viewMediatorArg) {
  if (!sessionArg || !viewMediatorArg) return false;
  runningSession() = sessionArg;
  g_viewMediator = viewMediatorArg;
  initSession = sessionArg;
  initMediator = viewMediatorArg;
  jexLibraryPath.clear();
  initialised = true;
  return true;
}

void WorkflowManager::setCollaborator(WorkflowCollaborator* c) { scriptedCollaborator = c; }

WorkflowCollaborator& WorkflowManager::collaborator() {
  return scriptedCollaborator ? *scriptedCollaborator : *productionCollaborator;
}
