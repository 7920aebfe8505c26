#pragma once
// Pictures: the image viewer window, the preview of a pasted screenshot, and
// the tests for picture files and clipboard pictures.

#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QString>

#include <functional>
#include <string>

class QLabel;
class QHBoxLayout;
class QPushButton;
class TPrompts;

// The picture part of the window: the picture centred, proportions kept,
// scaled down to fit but never up.
class TImageBox : public QWidget {
  Q_OBJECT

public:
  explicit TImageBox(QWidget* parent = nullptr);

  void SetPicture(const QImage& picture);
  const QImage& Picture() const { return FPicture; }
  // Where the picture is drawn at the box's current size, in its coordinates.
  QRect PictureRect() const;

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  QImage FPicture;
  QPixmap FScaled; // the picture at PictureRect's size, made on first paint
};

// A viewer window for one image file (ShowImage), or the modal preview of the
// clipboard's picture before it is sent (PreparePastedImage). Made without a
// parent: the application owns it.
class TImageForm : public QDialog {
  Q_OBJECT

public:
  // CreateViewer: an empty window with that caption, centred on the screen.
  // prompts: for the save dialog, errors and the file manager.
  TImageForm(const QString& caption, TPrompts& prompts);

  // A button in the bar that sizes itself to its caption but is at least
  // minWidth px wide; the buttons follow each other from the left.
  QPushButton* AddButton(const QString& caption, int minWidth, std::function<void()> onClick);
  // Shows picture in the window (a null picture empties it).
  void SetPicture(const QImage& picture);
  const QImage& Picture() const { return imgPicture->Picture(); }
  // Info text and window size from the loaded picture; centres the window.
  void FitToImage();

  // The viewer's commands.
  void CopyImage();
  void SaveImageAs();
  void OpenImageFolder();

  // The file shown by a viewer (UTF-8); empty in the clipboard preview.
  std::string ImagePath;

  // Parts, bottom to top, named as their object names.
  QWidget* pnlButtons = nullptr;
  QLabel* lblInfo = nullptr;
  TImageBox* imgPicture = nullptr;
  // The buttons in the order they were added.
  QList<QPushButton*> Buttons;
  // The button that Escape triggers (none: Escape does nothing).
  QPushButton* CancelButton = nullptr;

  TPrompts& Prompts;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  bool FormKeyDown(QKeyEvent* event); // true when the key was consumed

  QHBoxLayout* ButtonRow = nullptr;
};

// Opens a viewer window for an image file; it frees itself when closed.
// Null (and no window, no message) when the file cannot be read as a
// picture. activate false shows it in the background.
TImageForm* ShowImage(TPrompts& prompts, const std::string& path, const QString& caption,
                      bool activate);
// Previews the clipboard's picture for sending to peerName (modally, through
// prompts.RunDialog: Accepted for "&Send", anything else cancels) and saves
// it as PNG under folder; the saved file's path, or empty when nothing was
// saved.
std::string PreparePastedImage(TPrompts& prompts, const std::string& peerName,
                               const std::string& folder);
// A free name "Screenshot yyyy-mm-dd hhnnss.png" (then " (1)" ...) in folder.
std::string ScreenshotFileName(const std::string& folder);
// By the name's extension only.
bool IsImageFile(const std::string& path);
bool ClipboardHasImage();
