// STUB: replaced by the module's owner.
#include "standin.h"
struct StandinProvider::Impl { int port = 0; };
StandinProvider::StandinProvider() : impl_(new Impl) {}
StandinProvider::StandinProvider(int) : impl_(new Impl) {}
StandinProvider::~StandinProvider() = default;
int StandinProvider::port() const { return impl_->port; }
std::string StandinProvider::base_url() const { return ""; }
std::string StandinProvider::api_url() const { return ""; }
std::string StandinProvider::webhook_url() const { return ""; }
std::string StandinProvider::jellyfin_url() const { return ""; }
void StandinProvider::set_answer(const std::string&, std::string) {}
void StandinProvider::set_api_delay_ms(int) {}
void StandinProvider::set_stream(const std::string&, StreamSpec) {}
void StandinProvider::set_default_stream(StreamSpec) {}
void StandinProvider::set_webhook_reply(int, std::string, int) {}
void StandinProvider::set_file(const std::string&, std::string, std::string) {}
std::vector<RecordedRequest> StandinProvider::requests() const { return {}; }
std::vector<RecordedRequest> StandinProvider::requests_to(const std::string&) const { return {}; }
void StandinProvider::clear_requests() {}
std::string StandinProvider::default_series_categories() { return "[]"; }
std::string StandinProvider::default_series() { return "[]"; }
std::string StandinProvider::default_series_info() { return "{}"; }
std::string StandinProvider::default_vod_categories() { return "[]"; }
std::string StandinProvider::default_vod_streams() { return "[]"; }
