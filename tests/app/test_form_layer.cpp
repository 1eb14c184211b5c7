// The form layer on every toolkit: the event rules each keeps (changes from code raise nothing,
// the user's raise the event once, after the control shows them) and the shell's "open" from
// the Donate button.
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
  EXPECT_TRUE(ShownChecked(*box));
  EXPECT_TRUE(seen.empty());
  ClickCheckBox(*box);
  EXPECT_EQ(seen, std::vector<bool>{false});
  EXPECT_FALSE(box->Checked());
  EXPECT_FALSE(ShownChecked(*box));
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
  EXPECT_EQ(ShownItemIndex(*list), 2);
  EXPECT_EQ(list->IndexOfItem("TWO"), 1);
  EXPECT_EQ(list->IndexOfItem("Four"), -1);
  EXPECT_THROW(list->ItemText(3), Exception);
  EXPECT_EQ(clicks, 0);
}

// An item put before the selected one moves the selection along, on screen too; a dimmed item
// is still the user's to choose.
TEST_F(FormLayerTest, InsertedAndDimmedItems) {
  TForm form;
  form.SetClientSize(120, 120);
  auto* list = new TListBox(&form);
  list->SetBounds(0, 0, 120, 120);
  std::vector<int> clicked;
  list->SetOnClick([&](TObject*) { clicked.push_back(list->ItemIndex()); });
  form.Show();
  for (const char* item : {"Keys", "Pads", "None"}) list->AddItem(item);
  list->SetItemIndex(1);

  list->InsertItem(0, "Gone Synth");
  list->InsertItem(4, "Late Keys");
  EXPECT_EQ(list->ItemIndex(), 2);
  EXPECT_EQ(ShownItemIndex(*list), 2);
  EXPECT_EQ(list->ItemText(2), "Pads");
  EXPECT_EQ(list->ItemText(4), "Late Keys");

  list->SetItemDimmed(0, true);
  EXPECT_TRUE(list->ItemDimmed(0));
  EXPECT_FALSE(list->ItemDimmed(2));
  EXPECT_TRUE(clicked.empty());
  ClickItem(*list, 0);
  EXPECT_EQ(clicked, std::vector<int>{0});
  EXPECT_EQ(ShownItemIndex(*list), 0);
  EXPECT_THROW(list->InsertItem(6, "Beyond"), Exception);
}

// Selecting from code shows the item's text and raises nothing; -1 empties the text.
TEST_F(FormLayerTest, ComboBoxFromCodeRaisesNothing) {
  TForm form;
  form.SetClientSize(150, 40);
  auto* box = new TComboBox(&form);
  box->SetBounds(0, 0, 150, 21);
  int changes = 0;
  box->SetOnChange([&](TObject*) { ++changes; });
  form.Show();
  for (const char* item : {"Alpha", "Beta", "Gamma"}) box->AddItem(item);
  box->SetItemIndex(1);
  EXPECT_EQ(box->Text(), "Beta");
  EXPECT_EQ(ShownText(*box), "Beta");
  box->SetItemIndex(5);
  EXPECT_EQ(box->ItemIndex(), -1);
  EXPECT_EQ(ShownText(*box), "");
  box->SetItemIndex(2);
  box->ClearItems();
  EXPECT_EQ(box->ItemCount(), 0);
  EXPECT_EQ(ShownText(*box), "");
  EXPECT_EQ(changes, 0);
}

TEST_F(FormLayerTest, DonateOpensThePageWithTheWindowAsOwner) {
  Service.AddInput({"Keys"});
  CreateForm();
  std::vector<std::pair<std::string, TForm*>> opened;
  SetShellOpenHandler([&](const std::string& target, TForm* owner) {
    opened.emplace_back(target, owner);
    return false;  // a refusal is not reported
  });
  ClickButton(*Form->sbDonate);
  SetShellOpenHandler({});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, DonateUrl);
  EXPECT_EQ(opened[0].second, Form.get());
  EXPECT_TRUE(Errors.empty());
}

}  // namespace
}  // namespace velora
