# Hostile sysfs trees: links that loop or lead nowhere, special files where attributes belong,
# odd bytes and sizes, entry names that need escaping, ten thousand devices.
kd_add_test(test_hostile test_hostile.cpp)
