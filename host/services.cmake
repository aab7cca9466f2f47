# The host services (HTTP, allow-list, notifications, opener, local store) and their tests.
# Plain C++ over libcurl, libdbus-1, GIO and libsecret: nothing here may need GTK or WebKit.
pkg_check_modules(TARNVALE_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TARNVALE_GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(TARNVALE_DBUS REQUIRED IMPORTED_TARGET dbus-1)
pkg_check_modules(TARNVALE_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)

add_library(tarnvale_host_services STATIC
  ${CMAKE_CURRENT_LIST_DIR}/private_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_pattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cookie_jar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ca_bundle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifications.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_opener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_store.cpp)
target_include_directories(tarnvale_host_services PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(tarnvale_host_services PRIVATE TARNVALE_VERSION="${PROJECT_VERSION}")
target_link_libraries(tarnvale_host_services
  PUBLIC tarnvale_common PkgConfig::TARNVALE_CURL PkgConfig::TARNVALE_GIO
  PRIVATE PkgConfig::TARNVALE_DBUS PkgConfig::TARNVALE_SECRET nlohmann_json::nlohmann_json
          Threads::Threads tarnvale_worker_pool)

add_executable(host_services_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/url_pattern_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/request_rules_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/http_service_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ca_bundle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/cookie_jar_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/url_opener_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/local_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/loopback_http_server.cpp)
target_link_libraries(host_services_tests PRIVATE tarnvale_host_services GTest::gtest_main
                                                  Threads::Threads)
# The store's writer in a process of its own, for the tests that kill it half way.
add_executable(local_store_writer ${CMAKE_CURRENT_LIST_DIR}/tests/local_store_writer.cpp)
target_link_libraries(local_store_writer PRIVATE tarnvale_host_services)
target_compile_definitions(host_services_tests PRIVATE
  TARNVALE_STORE_WRITER="$<TARGET_FILE:local_store_writer>")
add_dependencies(host_services_tests local_store_writer)
gtest_discover_tests(host_services_tests)

# Real Notify calls to a notification server on a private bus: a script around a small sender.
add_executable(notifications_probe ${CMAKE_CURRENT_LIST_DIR}/tests/notifications_probe.cpp)
target_link_libraries(notifications_probe PRIVATE tarnvale_host_services)
add_test(NAME notifications_test
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/tests/notifications_test.sh $<TARGET_FILE:notifications_probe>)
# xvfb-run -a picks the first free display without reserving it: two at once can pick the same one.
set_tests_properties(notifications_test PROPERTIES RESOURCE_LOCK xvfb-display)

# The session token in a real secret store: gnome-keyring on a private bus, driven by a script.
add_executable(local_store_secret_tests ${CMAKE_CURRENT_LIST_DIR}/tests/local_store_secret_test.cpp)
target_link_libraries(local_store_secret_tests PRIVATE tarnvale_host_services GTest::gtest_main)
add_test(NAME local_store_secret_test
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/tests/local_store_secret_test.sh
                 $<TARGET_FILE:local_store_secret_tests>)
set_tests_properties(local_store_secret_test PROPERTIES RESOURCE_LOCK xvfb-display)
