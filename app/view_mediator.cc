#include "app/view_mediator.h"

ViewMediator::ViewMediator() = default;

void ViewMediator::wire(QarSessionProxy* session, QarUtils* utils, QarViewHandles* viewHandles) {
  this->session = session;
  this->utils = utils;
  this->viewHandles = viewHandles;
}

int ViewMediator::isUIUp() const { return viewHandles ? viewHandles->uiUp : 0; }
