#pragma once
// Pictures: the image viewer window, the preview of a pasted screenshot, and
// the tests for picture files and clipboard pictures.

#include <QString>

#include <string>

class TImageForm;

// Opens a viewer window for an image file; it frees itself when closed.
// Null (and no window, no message) when the file cannot be read as a
// picture. activate false shows it in the background.
TImageForm* ShowImage(const std::string& path, const QString& caption, bool activate);
// Previews the clipboard's picture for sending to peerName and saves it as
// PNG under folder; the saved file's path, or empty when nothing was saved.
std::string PreparePastedImage(const std::string& peerName, const std::string& folder);
// A free name "Screenshot yyyy-mm-dd hhnnss.png" (then " (1)" ...) in folder.
std::string ScreenshotFileName(const std::string& folder);
// By the name's extension only.
bool IsImageFile(const std::string& path);
bool ClipboardHasImage();
