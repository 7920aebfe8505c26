#include "ui/uimageview.h"

#include "platform/platform.h"
#include "ui/ushell.h"
#include "ui/utext.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QImageWriter>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace {

constexpr int MinClientWidth = 360;
constexpr int MinClientHeight = 240;
constexpr int ButtonBarHeight = 42;
constexpr int Margin = 6;

const std::array<const char*, 6> ImageExtensions{".png", ".jpg", ".jpeg", ".bmp", ".gif", ".ico"};

bool isSeparator(char c) {
  return c == '/' || c == platform::PathSeparator();
}

// Ctrl alone (a key on the keypad counts the same).
bool onlyModifier(const QKeyEvent* event, Qt::KeyboardModifier wanted) {
  const Qt::KeyboardModifiers mods = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier |
                                                           Qt::AltModifier | Qt::MetaModifier);
  return mods == wanted;
}

// Writes picture to path through a temporary file, so that a failed write
// never leaves half a file in place of an old one. format: as QImageWriter
// names them ("png", "bmp", ...). An empty text on success, else why not.
QString writePicture(const QImage& picture, const QString& path, const QByteArray& format) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return file.errorString();
  QImageWriter writer(&file, format);
  if (!writer.write(picture)) {
    const QString why = writer.errorString();
    file.cancelWriting();
    return why;
  }
  if (!file.commit()) return file.errorString();
  return {};
}

// The clipboard's picture. A null picture with an empty why means the
// clipboard offered a picture of no size.
QImage clipboardPicture(QString& why) {
  why.clear();
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (!data || !data->hasImage()) {
    why = QStringLiteral("the clipboard holds no picture.");
    return {};
  }
  const QVariant v = data->imageData();
  QImage picture = v.value<QImage>();
  if (picture.isNull() && v.canConvert<QPixmap>()) picture = v.value<QPixmap>().toImage();
  if (!picture.isNull()) return picture;
  // Encoded bytes that the toolkit could not turn into a picture: ask a
  // reader for the reason.
  for (const QString& format : data->formats()) {
    if (!format.startsWith(QStringLiteral("image/"))) continue;
    QByteArray bytes = data->data(format);
    if (bytes.isEmpty()) continue;
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    picture = reader.read();
    if (!picture.isNull()) return picture;
    why = reader.errorString();
    if (why.isEmpty()) why = QStringLiteral("the picture's data cannot be decoded.");
    return {};
  }
  return {};
}

// Frees the viewers still open when the program ends; the preview lives on
// the stack of PreparePastedImage and is left alone.
void freeViewersAtExit() {
  static bool connected = false;
  if (connected || !qApp) return;
  connected = true;
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* form = qobject_cast<TImageForm*>(w);
          form && form->testAttribute(Qt::WA_DeleteOnClose))
        delete form;
  });
}

} // namespace

// ---- the picture box ----------------------------------------------------------------

TImageBox::TImageBox(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

void TImageBox::SetPicture(const QImage& picture) {
  FPicture = picture;
  FScaled = QPixmap();
  update();
}

QRect TImageBox::PictureRect() const {
  if (FPicture.isNull() || width() <= 0 || height() <= 0) return {};
  QSize size = FPicture.size();
  if (size.width() > width() || size.height() > height())
    size.scale(this->size(), Qt::KeepAspectRatio);
  size = size.expandedTo(QSize(1, 1));
  return QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void TImageBox::paintEvent(QPaintEvent*) {
  const QRect target = PictureRect();
  if (target.isEmpty()) return;
  if (FScaled.isNull() || FScaled.size() != target.size())
    FScaled = QPixmap::fromImage(
        target.size() == FPicture.size()
            ? FPicture
            : FPicture.scaled(target.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  QPainter painter(this);
  painter.drawPixmap(target.topLeft(), FScaled);
}

void TImageBox::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FScaled = QPixmap();
}

// ---- the window ---------------------------------------------------------------------

std::function<int(TImageForm&)> TImageForm::ExecPreview = [](TImageForm& preview) {
  return preview.exec();
};

std::function<void(QWidget*, const QString&)> TImageForm::ShowError = [](QWidget* owner,
                                                                         const QString& text) {
  PlainMessageBox(owner, QMessageBox::Critical, QApplication::applicationDisplayName(), text);
};

std::function<QString(QWidget*, const QString&, const QString&, const QString&)>
    TImageForm::AskSaveFileName = [](QWidget* owner, const QString& caption,
                                     const QString& proposed, const QString& defaultSuffix) {
      QFileDialog dialog(owner, caption);
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      dialog.setFileMode(QFileDialog::AnyFile);
      dialog.setDefaultSuffix(defaultSuffix);
      const QFileInfo info(proposed);
      dialog.setDirectory(info.absolutePath());
      dialog.selectFile(info.fileName());
      dialog.setNameFilters({QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp *.ico)"),
                             QStringLiteral("All files (*)")});
      if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
      return dialog.selectedFiles().constFirst();
    };

TImageForm::TImageForm(const QString& caption) : QDialog(nullptr) {
  QString title = caption;
  // "[*]" would be taken for the window-modified mark; doubled it shows as is.
  title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
  setWindowTitle(title);
  setSizeGripEnabled(false);
  setMinimumSize(MinClientWidth, MinClientHeight);
  resize(MinClientWidth, MinClientHeight);

  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(0);

  auto* pictureArea = new QVBoxLayout;
  pictureArea->setContentsMargins(Margin, Margin, Margin, Margin);
  imgPicture = new TImageBox(this);
  imgPicture->setObjectName("imgPicture");
  imgPicture->installEventFilter(this);
  pictureArea->addWidget(imgPicture);
  form->addLayout(pictureArea, 1);

  auto* infoArea = new QVBoxLayout;
  infoArea->setContentsMargins(Margin, Margin, Margin, Margin);
  lblInfo = new QLabel(this);
  lblInfo->setObjectName("lblInfo");
  lblInfo->setContentsMargins(0, 0, 0, 0);
  lblInfo->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  MakeHintLabel(lblInfo);
  infoArea->addWidget(lblInfo);
  form->addLayout(infoArea, 0);

  pnlButtons = new QWidget(this);
  pnlButtons->setObjectName("pnlButtons");
  pnlButtons->setFixedHeight(ButtonBarHeight);
  ButtonRow = new QHBoxLayout(pnlButtons);
  ButtonRow->setContentsMargins(Margin, Margin, Margin, Margin);
  ButtonRow->setSpacing(Margin);
  ButtonRow->addStretch(1);
  form->addWidget(pnlButtons, 0);

  // Centred on the screen it opens on.
  if (const QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
}

QPushButton* TImageForm::AddButton(const QString& caption, int minWidth,
                                   std::function<void()> onClick) {
  auto* b = new QPushButton(caption, pnlButtons);
  b->setAutoDefault(false);
  b->setMinimumWidth(minWidth);
  b->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  b->installEventFilter(this);
  // Before the stretch that keeps the row at the left.
  ButtonRow->insertWidget(ButtonRow->count() - 1, b);
  Buttons.push_back(b);
  if (onClick) connect(b, &QPushButton::clicked, this, [fn = std::move(onClick)] { fn(); });
  // The window never gets narrower than its row of buttons.
  setMinimumWidth(std::max(MinClientWidth, ButtonRow->minimumSize().width()));
  return b;
}

void TImageForm::SetPicture(const QImage& picture) {
  imgPicture->SetPicture(picture);
}

void TImageForm::FitToImage() {
  const QImage& picture = Picture();
  const int w = picture.width();
  const int h = picture.height();
  lblInfo->setText(QStringLiteral("%1 x %2 pixels").arg(w).arg(h));

  const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  const QRect work = s ? s->availableGeometry() : QRect(0, 0, 1024, 768);
  const int labelHeight = lblInfo->sizeHint().height();
  // 64-bit sums: a picture's side may come close to the int range.
  const qint64 wantWidth = qint64(w) + 2 * Margin;
  const qint64 wantHeight = qint64(labelHeight) + ButtonBarHeight + qint64(h) + 4 * Margin;
  const int width =
      int(std::max<qint64>(std::min<qint64>(wantWidth, work.width() * 4 / 5), minimumWidth()));
  const int height =
      int(std::max<qint64>(std::min<qint64>(wantHeight, work.height() * 4 / 5), MinClientHeight));
  resize(width, height);
  move(work.center() - rect().center());
}

void TImageForm::CopyImage() {
  const QImage& picture = Picture();
  if (picture.isNull()) return;
  QByteArray png;
  {
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "PNG")) return;
  }
  // The PNG itself for programs that take the bytes, and the same picture
  // decoded for those that ask the toolkit for an image.
  auto* data = new QMimeData;
  data->setData(QStringLiteral("image/png"), png);
  data->setImageData(QImage::fromData(png, "PNG"));
  QGuiApplication::clipboard()->setMimeData(data);
}

void TImageForm::SaveImageAs() {
  if (ImagePath.empty() || Picture().isNull()) return;
  const QString current = qs(ImagePath);
  const QFileInfo currentInfo(current);
  const QString suffix = currentInfo.suffix();
  QString chosen = AskSaveFileName(this, QStringLiteral("Save image as"),
                                   currentInfo.absoluteFilePath(), suffix);
  if (chosen.isEmpty()) return;
  QFileInfo chosenInfo(chosen);
  // A name typed without an extension gets the viewed file's.
  if (chosenInfo.suffix().isEmpty() && !suffix.isEmpty() && !chosen.endsWith(u'.')) {
    chosen += u'.' + suffix;
    chosenInfo = QFileInfo(chosen);
  }
  const auto samePath = [&] {
    if (chosenInfo.absoluteFilePath() == currentInfo.absoluteFilePath()) return true;
    const QString a = chosenInfo.canonicalFilePath();
    return !a.isEmpty() && a == currentInfo.canonicalFilePath();
  };
  if (samePath()) return;

  const QByteArray format = chosenInfo.suffix().toLower().toLatin1();
  if (format.isEmpty() || !QImageWriter::supportedImageFormats().contains(format)) {
    // Nothing is written: a PNG under a name that says otherwise would only
    // confuse, and a changed name would skip the overwrite question.
    QStringList writable;
    for (const char* ext : ImageExtensions)
      if (QImageWriter::supportedImageFormats().contains(QByteArray(ext + 1))) writable << ext;
    ShowError(this, QStringLiteral("Cannot save the image as \"%1\": no picture format that can "
                                   "be written belongs to that extension. Use one of %2.")
                        .arg(chosenInfo.fileName(), writable.join(QStringLiteral(", "))));
    return;
  }
  const QString why = writePicture(Picture(), chosenInfo.absoluteFilePath(), format);
  if (!why.isEmpty()) ShowError(this, QStringLiteral("Could not save the image: ") + why);
}

void TImageForm::OpenImageFolder() {
  if (!ImagePath.empty()) OpenContainingFolder(ImagePath);
}

bool TImageForm::FormKeyDown(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    // Escape is the Close or Cancel button, nothing else; without one the
    // key is consumed anyway so that a viewer does not just hide itself.
    if (CancelButton) CancelButton->click();
    return true;
  }
  if (ImagePath.empty()) return false;
  if ((key == Qt::Key_C || key == Qt::Key_Insert) && onlyModifier(event, Qt::ControlModifier)) {
    CopyImage();
    return true;
  }
  return false;
}

bool TImageForm::eventFilter(QObject* watched, QEvent* event) {
  // The window sees keys before its controls.
  if (event->type() == QEvent::KeyPress && watched != this &&
      FormKeyDown(static_cast<QKeyEvent*>(event)))
    return true;
  return QDialog::eventFilter(watched, event);
}

void TImageForm::keyPressEvent(QKeyEvent* event) {
  if (FormKeyDown(event)) return;
  QDialog::keyPressEvent(event);
}

// ---- free functions -----------------------------------------------------------------

TImageForm* ShowImage(const std::string& path, const QString& caption, bool activate) {
  auto* form = new TImageForm(caption);
  form->setAttribute(Qt::WA_DeleteOnClose);
  // A window of its own, with a task-bar button, not a dialog that window
  // managers tuck behind the program's other windows.
  form->setWindowFlags((form->windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
  form->ImagePath = path;

  QImageReader reader(qs(path));
  reader.setAutoTransform(true);
  const QImage picture = reader.read();
  if (picture.isNull()) {
    delete form;
    return nullptr;
  }
  form->SetPicture(picture);

  QPushButton* copy = form->AddButton(QStringLiteral("&Copy"), 80, [form] { form->CopyImage(); });
  copy->setToolTip(QStringLiteral("Copy the image to the clipboard as PNG (Ctrl+C)"));
  form->AddButton(QStringLiteral("Save &As..."), 90, [form] { form->SaveImageAs(); });
  form->AddButton(QStringLiteral("Open &Folder"), 100, [form] { form->OpenImageFolder(); });
  QPushButton* close = form->AddButton(QStringLiteral("Close"), 80, [form] { form->close(); });
  form->CancelButton = close;
  form->FitToImage();

  freeViewersAtExit();
  if (activate) {
    form->show();
    form->raise();
    form->activateWindow();
  } else {
    // A window of its own that does not take the focus from where the user
    // is working.
    form->setAttribute(Qt::WA_ShowWithoutActivating, true);
    form->show();
    form->setAttribute(Qt::WA_ShowWithoutActivating, false);
  }
  return form;
}

std::string PreparePastedImage(const std::string& peerName, const std::string& folder) {
  TImageForm form(QStringLiteral("Send image to ") + qs(peerName));
  QString why;
  const QImage picture = clipboardPicture(why);
  if (picture.isNull()) {
    if (!why.isEmpty())
      TImageForm::ShowError(QApplication::activeWindow(),
                            QStringLiteral("Could not read the image from the clipboard: ") + why);
    return {};
  }
  if (picture.width() == 0 || picture.height() == 0) return {};
  form.SetPicture(picture);

  QPushButton* send = form.AddButton(QStringLiteral("&Send"), 90, [&form] { form.accept(); });
  send->setDefault(true);
  form.CancelButton = form.AddButton(QStringLiteral("Cancel"), 90, [&form] { form.reject(); });
  form.FitToImage();
  form.setModal(true);

  if (TImageForm::ExecPreview(form) != QDialog::Accepted) return {};

  const QString dir = qs(folder);
  if (!QDir().mkpath(dir) || !QFileInfo(dir).isDir()) {
    TImageForm::ShowError(QApplication::activeWindow(),
                          QStringLiteral("Cannot create folder ") + dir);
    return {};
  }
  std::string result = ScreenshotFileName(folder);
  why = writePicture(picture, qs(result), "png");
  if (!why.isEmpty()) {
    TImageForm::ShowError(QApplication::activeWindow(),
                          QStringLiteral("Could not save the image: ") + why);
    result.clear();
  }
  return result;
}

std::string ScreenshotFileName(const std::string& folder) {
  std::string base = folder;
  if (!base.empty() && !isSeparator(base.back())) base += platform::PathSeparator();
  base += "Screenshot " +
          ss(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HHmmss")));
  std::string name = base + ".png";
  // Anything of that name, a folder too, keeps the name taken.
  for (int n = 1; QFileInfo::exists(qs(name)); ++n)
    name = base + " (" + std::to_string(n) + ").png";
  return name;
}

bool IsImageFile(const std::string& path) {
  size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1]))
    --start;
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < start) return false;
  const std::string ext = AsciiLower(path.substr(dot));
  for (const char* known : ImageExtensions)
    if (ext == known) return true;
  return false;
}

bool ClipboardHasImage() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  const QMimeData* data = clipboard ? clipboard->mimeData() : nullptr;
  return data && data->hasImage() && !clipboard->image().isNull();
}
