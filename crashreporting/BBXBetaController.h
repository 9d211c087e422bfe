#pragma once

// The check for a newer test build. For builds distributed to testers (installation source 3,
// signed for distribution) the crash kit asks the beta service, when the SDK host announces fresh
// settings ("HBRSettingsAvailableNotification"), when the application comes to the front
// ("NSApplicationDidBecomeActiveNotification") and when the facade asks, whether a newer build
// exists; a valid answer ({"url": ..., "version_string": ...}) becomes the active update and is put
// to the user through the prompt presenter (logged when there is none). "Install" opens the build's
// address with the desktop's default application for it. After each answer further
// checks are suspended for the settings' beta suspend duration (3600 seconds by default).
//
// The request: GET "<beta endpoint>/spi/v2/platforms/mac/apps/<escaped bundle identifier>/
// beta_update_check?build_version=..&display_version=..&instance=..&source=..", ignoring cached
// data, 10 seconds, with the report upload's ten headers and "X-Blackbox-Beta-Token"; up to 10
// retries through the SDK host's network client, pinned to the given roots (the SDK host's set
// unless others are given). The retries wait on the retry clock (the system clock unless one is
// given) and die with the controller.
//
// Failure: no beta token or no beta endpoint: no check runs. A failed or unreadable answer is
// logged in debug mode and ends the check; the in-flight flag is cleared on every outcome, so the
// next announcement checks again.
//
// Threads: requests are prepared and answers handled on the serial beta queue
// ("org.zorvel.blackbox.beta"); the suspension, the active update and the prompt on the main
// queue. The in-flight and suspension flags and the active update are under the controller's lock.
// Blocks on queues hold the controller strongly, the retries' alarms weakly; the delegate is held
// weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXPromptPresenter.h"
#include "crashreporting/BBXSettings.h"
#include "nlohmann/json.hpp"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/net/trust.h"
#include "platform/runtime/error.h"
#include "platform/runtime/object.h"
#include "platform/runtime/value.h"
#include "platform/services/notification_center.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"
#include "sdkhost/HBRNetworkClient.h"

class Harbor;
class BBXBetaController;

// A newer build: its download address and version.
struct BBXBetaUpdate {
  std::string url;
  std::string version;

  // nullopt, with the error "NSURLErrorDomain" -1017 in `error` when asked, for a value that is
  // not a dictionary, lacks a string "url" or whose "url" is not an absolute URL.
  static std::optional<BBXBetaUpdate> betaUpdateWithDictionary(const nlohmann::json& dictionary,
                                                               platform::ErrorPtr* error = nullptr);
  static std::string promptTitle();
  static std::string promptMessage();  // names the application
  static std::string cancelLabel();
  static std::string installLabel();
};

class BBXBetaControllerDelegate {
 public:
  virtual ~BBXBetaControllerDelegate() = default;
  virtual std::optional<std::string> APIKeyForBetaController(BBXBetaController& controller) = 0;
  virtual BBXSettings settingsForBetaController(BBXBetaController& controller) = 0;
};

// What a controller works with; every field has a default.
struct BBXBetaEnvironment {
  std::shared_ptr<Harbor> host;  // null: the shared SDK host
  // The roots the beta service's certificates must lead to; nullopt: the SDK host's pinned set.
  std::optional<std::vector<platform::CertificatePtr>> pinnedCertificates;
  // The source of the beta token; empty: none is configured (the token is absent).
  std::function<std::optional<std::string>()> betaTokenProvider;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;  // null: the default centre
  std::shared_ptr<BBXPromptPresenter> promptPresenter;               // null: updates are logged
  std::shared_ptr<platform::Clock> retryClock;                       // null: the system clock
  // Opens the update's address when the user chooses to install; empty: the desktop's default
  // application for it (BBXApplicationOpenURL).
  std::function<void(const std::string& url)> openURL;
};

class BBXBetaController : public platform::Object {
  ZORVEL_CLASS(BBXBetaController, platform::Object)

 public:
  static std::shared_ptr<BBXBetaController> make(std::weak_ptr<BBXBetaControllerDelegate> delegate,
                                                 BBXBetaEnvironment environment = {});
  ~BBXBetaController() override;

  // Whether this build is one for testers (installation source 3).
  static bool isBetaSupported();

  // False without a beta token; otherwise checks on every settings announcement.
  [[nodiscard]] bool start();
  std::optional<std::string> betaToken();

  void checkForUpdate();
  bool isRetrying() const;
  // How many requests have ended, whatever their outcome.
  std::uint64_t completedRequests() const;
  bool checksSuspended() const;
  std::optional<BBXBetaUpdate> activeUpdate() const;
  // Ends a suspension at once.
  void allowChecks();

 private:
  BBXBetaController() = default;
  std::shared_ptr<BBXBetaController> strongSelf();
  std::optional<platform::URLRequest> updateRequest();
  void handleCompletedRequest(const std::optional<platform::Bytes>& data, const platform::ErrorPtr& error);
  void temporarilySuspendChecks();
  void didGetUpdate(const BBXBetaUpdate& update);
  void assertOnBetaQueue() const {
    ZORVEL_ASSERT_THREAD(platform::DispatchQueue::getSpecificCurrent(&queueKey_) != nullptr,
                         "BBXBetaController: requests and answers only on the beta queue");
  }

  std::weak_ptr<BBXBetaControllerDelegate> delegate_;
  BBXBetaEnvironment environment_;
  platform::DispatchQueuePtr queue_;
  char queueKey_ = 0;  // marks queue_
  std::shared_ptr<HBRNetworkClient> client_;
  std::unique_ptr<BBXPendingAlarms> retries_;
  platform::NotificationCenter::ObserverToken observer_{};
  platform::NotificationCenter::ObserverToken foregroundObserver_{};
  bool observing_ = false;

  mutable platform::Mutex mutex_;
  std::optional<std::optional<std::string>> betaToken_ ZORVEL_GUARDED_BY(mutex_);
  bool retrying_ ZORVEL_GUARDED_BY(mutex_) = false;
  std::uint64_t completedRequests_ ZORVEL_GUARDED_BY(mutex_) = 0;
  bool checksSuspended_ ZORVEL_GUARDED_BY(mutex_) = false;
  std::uint64_t suspension_ ZORVEL_GUARDED_BY(mutex_) = 0;  // which suspension a timer ends
  std::optional<BBXBetaUpdate> activeUpdate_ ZORVEL_GUARDED_BY(mutex_);
};
using BBXBetaControllerPtr = std::shared_ptr<BBXBetaController>;
