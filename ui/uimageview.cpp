#include "ui/uimageview.h"

// Placeholders until the image view lands.
TImageForm* ShowImage(const std::string&, const QString&, bool) {
  return nullptr;
}
std::string PreparePastedImage(const std::string&, const std::string&) {
  return {};
}
std::string ScreenshotFileName(const std::string&) {
  return {};
}
bool IsImageFile(const std::string&) {
  return false;
}
bool ClipboardHasImage() {
  return false;
}
