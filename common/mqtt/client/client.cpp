#include "common/mqtt/client/client.h"

#include <utility>

#include "common/mqtt/broker/topic.h"
#include "common/mqtt/client/client_impl.h"
#include "common/mqtt/client/paho_client.h"
#include "common/mqtt/client/tcp_client.h"

namespace vek::mqtt {
namespace {

Status CheckFilter(std::string_view filter) {
  if (IsValidTopicFilter(filter)) return OkStatus();
  return Errorf(Code::kInvalidParameter, "invalid topic filter \"{}\"", filter);
}

Status CheckTopic(std::string_view topic) {
  if (IsValidTopicName(topic)) return OkStatus();
  return Errorf(Code::kInvalidParameter, "invalid topic \"{}\"", topic);
}

}  // namespace

namespace detail {

bool PublishWindow::Acquire(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return in_flight_ < limit_; }))
    return false;
  ++in_flight_;
  return true;
}

void PublishWindow::Release(bool ok) {
  {
    std::lock_guard lock(mu_);
    --in_flight_;
    ++(ok ? completed_ : failed_);
  }
  cv_.notify_one();
}

std::shared_ptr<Completion> PublishWindow::Take(
    const std::shared_ptr<PublishWindow>& window) {
  if (!window->Acquire(kPublishWait)) return nullptr;
  // The completion gives the place back, whoever completes it: the
  // broker's or library's answer, the write, a lost connection or Close.
  return std::make_shared<Completion>(
      false, [window](const Status& st) { window->Release(st.has_value()); });
}

PublishCounts PublishWindow::Counts() const {
  std::lock_guard lock(mu_);
  return {completed_, failed_, in_flight_};
}

}  // namespace detail

// ---- Client ----

Client NewClientV3(ConnectConfig config, ClientLimits limits,
                   const Clock& clock) {
  std::shared_ptr<Client::Impl> impl;
  if (detail::UsesOwnTransport(config)) {
    impl =
        std::make_shared<detail::TcpClient>(std::move(config), limits, clock);
  } else {
    impl =
        std::make_shared<detail::PahoClient>(std::move(config), limits, clock);
  }
  impl->Start();
  return detail::ClientFactory::Wrap(std::move(impl));
}

Status Client::Subscribe(std::string_view filter, int qos,
                         MessageHandler handler) {
  if (!impl_) return OkStatus();
  RETURN_IF_ERROR(CheckFilter(filter));
  return impl_->Subscribe(filter, qos, std::move(handler));
}

Status Client::GroupSubscribe(std::string_view filter, int qos,
                              TopicMessageHandler handler) {
  if (impl_ && IsValidTopicFilter(filter)) {
    impl_->GroupSubscribe(filter, qos, std::move(handler));
  }
  return OkStatus();
}

Status Client::Unsubscribe(std::string_view filter) {
  if (!impl_) return OkStatus();
  RETURN_IF_ERROR(CheckFilter(filter));
  return impl_->Unsubscribe(filter);
}

Status Client::Publish(std::string_view topic, int qos, bool retained,
                       std::string_view payload) {
  if (!impl_) return OkStatus();
  RETURN_IF_ERROR(CheckTopic(topic));
  return impl_->Publish(topic, qos, retained, payload);
}

Status Client::PublishAsync(std::string_view topic, int qos, bool retained,
                            std::string_view payload) {
  if (!impl_) return OkStatus();
  RETURN_IF_ERROR(CheckTopic(topic));
  return impl_->PublishAsync(topic, qos, retained, payload);
}

PublishCounts Client::Publishes() const {
  return impl_ ? impl_->publishes() : PublishCounts{};
}

void Client::Close() {
  if (impl_) impl_->Close();
}

bool Client::IsConnected() const { return impl_ && impl_->connected(); }

uint64_t Client::DroppedMessages() const {
  return impl_ ? impl_->dropped() : 0;
}

const ConnectionSettings& Client::Settings() const {
  static const ConnectionSettings kNone{};
  return impl_ ? impl_->settings() : kNone;
}

}  // namespace vek::mqtt
