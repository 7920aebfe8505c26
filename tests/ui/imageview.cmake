# The image viewer and the pasted-screenshot preview: no network.
vl_ui_test(test_imageview test_imageview.cpp)
# A screenshot pasted into a chat window reaches a velmora-cli peer.
vl_ui_test(test_imageview_net test_imageview_net.cpp NETNS)
