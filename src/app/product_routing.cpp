// The product's routing: the system's resolver and certificates. The routing file of demo
// builds is never read.
#include "app/demo_routing.h"

namespace mirval::app {

net::HttpRouting program_http_routing(const std::filesystem::path&) { return {}; }

void watch_demo_run(QWidget&, std::weak_ptr<Launcher>) {}

}  // namespace mirval::app
