# The transfers window. Without a network namespace the cases that need a
# velmora-cli peer skip; test_transfers_netns runs all of them inside one.
vl_ui_test(test_transfers test_transfers.cpp)
vl_ui_test(test_transfers_netns test_transfers.cpp NETNS EXE test_transfers)
