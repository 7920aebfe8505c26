# The broadcast dialog: a real engine and velmora-cli peers inside a private
# network namespace.
vl_ui_test(test_broadcast test_broadcast.cpp NETNS)
