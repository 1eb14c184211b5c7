// The form layer on Qt: the event rules every toolkit keeps, the message dialog's buttons and
// the shell's "open" from the Donate button.
#include <QCheckBox>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "AppFixture.h"
#include "platform/forms/Shell.h"

namespace velora {
namespace {

class FormLayerTest : public TWindowTest {};

// Changes from code raise nothing; the user's change raises the event once, after the control
// shows it, and what the handler throws goes to the error display.
TEST_F(FormLayerTest, CheckBoxEventRules) {
  TForm form;
  form.SetClientSize(100, 40);
  auto* box = new TCheckBox(&form);
  box->SetBounds(0, 0, 100, 20);
  box->SetCaption("Box");
  std::vector<bool> seen;
  box->SetOnClick([&](TObject* sender) {
    EXPECT_EQ(sender, box);
    seen.push_back(box->Checked());
    throw Exception("handler failed");
  });
  form.Show();

  box->SetChecked(true);
  EXPECT_TRUE(QtWidgetAs<QCheckBox>(*box)->isChecked());
  EXPECT_TRUE(seen.empty());
  QTest::mouseClick(QtWidget(*box), Qt::LeftButton, {}, QPoint(6, 10));
  EXPECT_EQ(seen, std::vector<bool>{false});
  EXPECT_FALSE(box->Checked());
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Caption, "Velora");
  EXPECT_EQ(Errors[0].Text, "handler failed");
}

TEST_F(FormLayerTest, ListBoxFromCodeRaisesNothing) {
  TForm form;
  auto* list = new TListBox(&form);
  int clicks = 0;
  list->SetOnClick([&](TObject*) { ++clicks; });
  for (const char* item : {"One", "two", "Three"}) list->AddItem(item);
  list->SetItemIndex(1);
  list->SetItemIndex(7);
  EXPECT_EQ(list->ItemIndex(), -1);
  list->SetItemIndex(2);
  EXPECT_EQ(list->ItemIndex(), 2);
  EXPECT_EQ(QtWidgetAs<QListWidget>(*list)->currentRow(), 2);
  EXPECT_EQ(list->IndexOfItem("TWO"), 1);
  EXPECT_EQ(list->IndexOfItem("Four"), -1);
  EXPECT_THROW(list->ItemText(3), Exception);
  EXPECT_EQ(clicks, 0);
}

// "All" and "Yes to All" are two buttons, each with its own result.
TEST_F(FormLayerTest, AllAndYesToAllAreTwoButtons) {
  SetMessageDialogDisplay({});
  const std::pair<const char*, int> cases[] = {{"&All", mrAll}, {"Yes to &All", mrYesToAll}};
  for (const auto& [label, result] : cases) {
    int buttons = 0;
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

TEST_F(FormLayerTest, DonateOpensThePageWithTheWindowAsOwner) {
  Service.AddInput({"Keys"});
  CreateForm();
  std::vector<std::pair<std::string, TForm*>> opened;
  SetShellOpenHandler([&](const std::string& target, TForm* owner) {
    opened.emplace_back(target, owner);
    return false;  // a refusal is not reported
  });
  QTest::mouseClick(QtWidget(*Form->sbDonate), Qt::LeftButton);
  SetShellOpenHandler({});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, DonateUrl);
  EXPECT_EQ(opened[0].second, Form.get());
  EXPECT_TRUE(Errors.empty());
}

}  // namespace
}  // namespace velora
