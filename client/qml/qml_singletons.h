// How QML reaches the shell's objects: typed singletons of the module "Kiv", so that qmllint and
// the QML compiler know every property; no context properties.
#pragma once

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

#include "i18n/language.h"
#include "models/server_list_model.h"
#include "screens/app_router.h"
#include "state/vpn_state.h"

namespace kiv {

// The one state object, as `VpnState` in QML. The shell sets the instance before loading QML;
// the object stays owned by C++.
struct VpnStateSingleton {
  Q_GADGET
  QML_FOREIGN(kiv::VpnState)
  QML_NAMED_ELEMENT(VpnState)
  QML_SINGLETON
 public:
  static inline QPointer<VpnState> instance;
  static VpnState* create(QQmlEngine*, QJSEngine* engine) {
    Q_ASSERT(instance);
    engine->setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
  }
};

// The root router, as `AppRouter` in QML.
struct AppRouterSingleton {
  Q_GADGET
  QML_FOREIGN(kiv::AppRouter)
  QML_NAMED_ELEMENT(AppRouter)
  QML_SINGLETON
 public:
  static inline QPointer<AppRouter> instance;
  static AppRouter* create(QQmlEngine*, QJSEngine* engine) {
    Q_ASSERT(instance);
    engine->setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
  }
};

// The screens' language, as `Language` in QML (the i18n layer is below the QML module).
struct LanguageSingleton {
  Q_GADGET
  QML_FOREIGN(kiv::Language)
  QML_NAMED_ELEMENT(Language)
  QML_SINGLETON
 public:
  static Language* create(QQmlEngine* qml, QJSEngine* engine) { return Language::create(qml, engine); }
};

// The state object's server list, known to QML by type; only the state object makes one.
struct ServerListModelForeign {
  Q_GADGET
  QML_FOREIGN(kiv::ServerListModel)
  QML_NAMED_ELEMENT(ServerListModel)
  QML_UNCREATABLE("The state object owns the server list model.")
};

// The connect button's and the selected server's values, typed for qmllint and the QML compiler.
struct ConnectButtonViewForeign {
  Q_GADGET
  QML_FOREIGN(kiv::ConnectButtonView)
  QML_VALUE_TYPE(connectButtonView)
};

struct ServerForeign {
  Q_GADGET
  QML_FOREIGN(kiv::Server)
  QML_VALUE_TYPE(server)
};

}  // namespace kiv
