#pragma once
// Handing a file, a folder or a web address to the desktop: the file manager,
// the program the system associates with a file, the default web browser.
// Each goes through the prompts' OpenUrl ("file:" URLs for paths).

#include <string>

class TPrompts;

// Opens a local file or folder (UTF-8 path) with the system shell.
void OpenWithShell(TPrompts& prompts, const std::string& path);
// Opens the folder that holds path.
void OpenContainingFolder(TPrompts& prompts, const std::string& path);
// Opens an address in the default web browser: http and https only.
void OpenInBrowser(TPrompts& prompts, const std::string& url);
