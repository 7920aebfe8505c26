#pragma once
// A window's own control found by its object name, as users' tools and the
// tests see it: never a control of the same name in another window that
// happens to be its child (a chat window, the transfers window).

#include <QMenu>
#include <QTest>
#include <QWidget>

namespace uitest {

template <class T> T* Part(QWidget* window, const char* name) {
  for (T* found : window->findChildren<T*>(QString::fromLatin1(name))) {
    bool own = true;
    for (QObject* o = found->parent(); o && o != window; o = o->parent())
      if (auto* w = qobject_cast<QWidget*>(o); w && w->isWindow() && !qobject_cast<QMenu*>(w))
        own = false;
    if (own) return found;
  }
  qFatal("%s has no control named %s", qPrintable(window->objectName()), name);
  return nullptr;
}

} // namespace uitest
