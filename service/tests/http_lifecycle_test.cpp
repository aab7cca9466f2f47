// The service's life as a load balancer sees it: health checks, and a shutdown on SIGTERM that
// answers the requests under way before the process ends.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "service_process.hpp"

namespace tarnvale::service::testing {
namespace {

TEST(LifecycleHttp, HealthAndReadinessAreAnswered) {
    ServiceProcess service;
    const auto health = service.get("/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.json()["status"], "ok");
    const auto ready = service.get("/readyz");
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(ready.json()["status"], "ready");
}

TEST(LifecycleHttp, SigtermAnswersTheRequestsUnderWayThenExits) {
    ServiceProcess service;
    // Registrations hash a password for a tenth of a second each: still under way at the signal.
    std::vector<long> statuses(3);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        clients.emplace_back([&, i] {
            const std::string email = "late" + std::to_string(i) + "@example.com";
            try {
                statuses[i] =
                    service.post("/api/register", {{"email", email}, {"password", "12345678"}})
                        .status;
            } catch (const std::runtime_error&) {
                statuses[i] = -1;  // the connection was dropped unanswered
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const auto exit_status = service.terminate(std::chrono::seconds(10));
    for (auto& client : clients) client.join();
    EXPECT_EQ(exit_status, 0) << service.error_output();
    EXPECT_EQ(statuses, (std::vector<long>{201, 201, 201}));
    EXPECT_THROW(service.get("/healthz"), std::runtime_error) << "nothing listens any more";
}

TEST(LifecycleHttp, TwoInstancesAnswerOneSymbolAlike) {
    ServiceProcess first;
    ServiceProcess second;
    // Asked at the same moment, they agree; a pair that straddles a tick of the market is asked
    // again.
    bool agreed = false;
    for (int attempt = 0; attempt < 5 && !agreed; ++attempt) {
        const auto a = first.get("/api/quote/batch?symbols=AAPL,%5EGSPC,EURUSD%3DX");
        const auto b = second.get("/api/quote/batch?symbols=AAPL,%5EGSPC,EURUSD%3DX");
        ASSERT_EQ(a.status, 200);
        agreed = a.body == b.body;
    }
    EXPECT_TRUE(agreed);
}

}  // namespace
}  // namespace tarnvale::service::testing
