// The window on Qt: the widgets that show each control, their geometry, colours and fonts, and
// the message dialog's buttons.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QToolButton>

#include "AppFixture.h"
#include "platform/qt/QtForms.h"

namespace velora {
namespace {

// Adds nothing to TWindowTest; it only groups the tests that need the Qt widgets.
class QtWindowTest : public TWindowTest {};

TEST_F(QtWindowTest, WindowLayout) {
  Service.AddInput({"Keys"});
  CreateForm();
  // The window has a fixed size of 197×413, since its minimum equals its maximum. Its title "
  // Velora" keeps the leading space, it carries three icon sizes, and its background takes the
  // application palette's Button colour. Panel2 covers the whole window and fills itself with navy
  // 0x000080.
  QWidget* window = QtWidget(*Form);
  QWidget* panel = QtWidget(*Form->Panel2);
  EXPECT_EQ(window->windowTitle().toStdString(), " Velora");
  EXPECT_EQ(window->size(), QSize(197, 413));
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  EXPECT_EQ(window->windowIcon().availableSizes(),
            (QList<QSize>{QSize(16, 16), QSize(32, 32), QSize(48, 48)}));
  EXPECT_EQ(window->palette().color(QPalette::Window),
            QApplication::palette().color(QPalette::Button));
  EXPECT_EQ(panel->geometry(), QRect(0, 0, 197, 413));
  EXPECT_EQ(panel->palette().color(QPalette::Window), QColor(0, 0, 0x80));
  EXPECT_TRUE(panel->autoFillBackground());

  const std::tuple<TControl*, QRect, const char*> controls[] = {
      {Form->Label1, QRect(7, 8, 81, 16), "From <- Synth"},
      {Form->lbMidiIn, QRect(7, 24, 179, 113), ""},
      {Form->Label2, QRect(7, 142, 70, 16), "To -> Synth "},
      {Form->lbMidiOut, QRect(7, 158, 179, 113), ""},
      {Form->Label3, QRect(11, 282, 131, 16), "Change this to Key AT"},
      {Form->cbMidiMsg, QRect(8, 305, 181, 21), ""},
      {Form->cbFilterChanAT, QRect(12, 333, 177, 17), "Filter Channel AT"},
      {Form->sbDonate, QRect(44, 367, 98, 33), ""},
  };
  // Each control has Panel2 as parent in both the wrapper tree and the Qt widget tree, and sits at
  // its listed pixel rectangle. The text only labels a failing row.
  for (const auto& [control, geometry, text] : controls) {
    EXPECT_EQ(control->Parent(), Form->Panel2);
    EXPECT_EQ(QtWidget(*control)->parentWidget(), panel);
    EXPECT_EQ(QtWidget(*control)->geometry(), geometry) << text;
  }
  // All three labels draw yellow text at 13 pixels. The lists and the combo use 11 pixels, and the
  // input list draws navy text.
  for (TLabel* label : {Form->Label1, Form->Label2, Form->Label3}) {
    EXPECT_EQ(QtWidget(*label)->palette().color(QPalette::WindowText), QColor(Qt::yellow));
    EXPECT_EQ(QtWidget(*label)->font().pixelSize(), 13);
  }
  EXPECT_EQ(QtWidgetAs<QLabel>(*Form->Label2)->text().toStdString(), "To -> Synth ");
  EXPECT_EQ(QtWidgetAs<QCheckBox>(*Form->cbFilterChanAT)->text().toStdString(),
            "Filter Channel AT");
  EXPECT_EQ(QtWidget(*Form->cbFilterChanAT)->palette().color(QPalette::WindowText),
            QColor(Qt::yellow));
  EXPECT_EQ(QtWidget(*Form->lbMidiIn)->font().pixelSize(), 11);
  EXPECT_EQ(QtWidget(*Form->lbMidiIn)->palette().color(QPalette::Text), QColor(0, 0, 0x80));
  EXPECT_EQ(QtWidget(*Form->cbMidiMsg)->font().pixelSize(), 11);
  // The donate button never takes focus. Its hint lives in Hint(), while Qt's tooltip stays empty.
  auto* donate = QtWidgetAs<QToolButton>(*Form->sbDonate);
  EXPECT_EQ(donate->iconSize(), QSize(93, 27));
  EXPECT_EQ(donate->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(Form->sbDonate->Hint(),
            "If you would like to help pay for the development of this program, that would be "
            "great");
  EXPECT_TRUE(donate->toolTip().isEmpty());

  // The input component as the window's description sets it up.
  EXPECT_EQ(Form->MidiSynthToPC->Name(), "MidiSynthToPC");
  EXPECT_EQ(Form->MidiSynthToPC->SysexBufferSize(), 4096);
  EXPECT_EQ(Form->MidiSynthToPC->FilteredMessages(),
            (TMidiMsgFilter{msgActiveSensing, msgMidiTimeCode}));
  EXPECT_EQ(Form->MidiSynthToPC->GetPropertyText("OnMidiInput"), "MidiSynthToPCMidiInput");
  EXPECT_EQ(Form->MidiPCToSynth->Name(), "MidiPCToSynth");

  Form->lbMidiIn->SetFocus();
  const QWidget* expectedOrder[] = {QtWidget(*Form->lbMidiOut), QtWidget(*Form->cbMidiMsg),
                                    QtWidget(*Form->cbFilterChanAT)};
  // From lbMidiIn the walk follows nextInFocusChain and skips widgets that take no focus, pass
  // focus to a proxy or sit outside the panel. What remains must be the output list, the combo,
  // then the filter box, which has tab order 3.
  QWidget* current = QtWidget(*Form->lbMidiIn);
  for (const QWidget* next : expectedOrder) {
    current = current->nextInFocusChain();
    while (current->focusPolicy() == Qt::NoFocus || current->focusProxy() ||
           current->parentWidget() != panel)
      current = current->nextInFocusChain();
    EXPECT_EQ(current, next);
  }
  EXPECT_EQ(Form->cbFilterChanAT->TabOrder(), 3);
}

// "All" and "Yes to All" are two buttons, each with its own result.
TEST_F(QtWindowTest, AllAndYesToAllAreTwoButtons) {
  SetMessageDialogDisplay({});
  const std::pair<const char*, int> cases[] = {{"&All", mrAll}, {"Yes to &All", mrYesToAll}};
  for (const auto& [label, result] : cases) {
    int buttons = 0;
    // The zero-delay timer fires once the modal box is running. It counts the buttons and clicks
    // the one whose text matches exactly, ampersand included. Three buttons must appear, so
    // mbYesToAll and mbAll stay separate buttons, each returning its own result.
    QTimer::singleShot(0, [&, label = QString::fromLatin1(label)] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      buttons = static_cast<int>(box->buttons().size());
      for (QAbstractButton* button : box->buttons())
        if (button->text() == label) button->click();
    });
    EXPECT_EQ(MessageDlg("Replace?", mtConfirmation, {mbYesToAll, mbAll, mbNo}, 0), result)
        << label;
    EXPECT_EQ(buttons, 3);
  }
}

}  // namespace
}  // namespace velora
