# The host services (HTTP, allow-list, notifications, opener, local store) and their tests.
