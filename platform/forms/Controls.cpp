/*
 * Each control keeps its own state and mirrors every change to its toolkit-side object. The
 * concrete constructor makes that object, and AttachNative replays the state set so far. Setters
 * called from code update state and the native side without raising events. The User* methods,
 * called by the toolkit, update state and then run the handler through GuardedCall. Windowed
 * controls join their parent's tab list when built and leave it when destroyed. SetTabOrder
 * reorders the list and rechains the native tab order.
 */
#include "platform/forms/Controls.h"

#include <algorithm>

#include "platform/SysUtils.h"
#include "platform/forms/Forms.h"
#include "platform/forms/Native.h"

namespace velora {

namespace {

// The negative test comes first, so the cast to size_t only ever sees non-negative values.
void CheckIndex(int index, std::size_t count) {
  if (index < 0 || static_cast<std::size_t>(index) >= count)
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
}

bool InRange(int index, std::size_t count) {
  return index >= 0 && static_cast<std::size_t>(index) < count;
}

// Relies on the concrete constructor having attached the native type that matches T.
template <typename T>
T& NativeAs(const TControl& control) {
  return static_cast<T&>(control.Native());
}

}  // namespace

// --- TControl

TControl::TControl(TWinControl* AParent, TColor color)
    : TComponent(AParent), FParent(AParent), FColor(color) {
  // The font is copied once, at construction; a later SetFont on the parent touches only the
  // parent's own FFont and native side.
  if (FParent) FFont = FParent->Font();
}

TControl::~TControl() {
  DetachNative();
}

// The native object arrives without state; these calls hand it the bounds, visibility, font and
// colour held so far. `native` must be non-null, since it is dereferenced at once.
void TControl::AttachNative(std::unique_ptr<TNativeControl> native) {
  FNative = std::move(native);
  FNative->SetFont(FFont);
  FNative->SetColor(FColor);
  FNative->SetBounds(FLeft, FTop, FWidth, FHeight);
  FNative->SetVisible(FVisible);
}

// The loop ends only when each deleted child leaves Components().
void TControl::DetachNative() {
  // The children's native objects live inside ours: they go first.
  while (!Components().empty()) delete Components().back();
  FNative.reset();
}

void TControl::SetBounds(int left, int top, int width, int height) {
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
  if (FNative) FNative->SetBounds(left, top, width, height);
}

void TControl::SetVisible(bool value) {
  FVisible = value;
  if (FNative) FNative->SetVisible(value);
}

void TControl::SetFont(const TFont& value) {
  FFont = value;
  if (FNative) FNative->SetFont(value);
}

void TControl::SetColor(TColor value) {
  FColor = value;
  if (FNative) FNative->SetColor(value);
}

// --- TWinControl

TWinControl::TWinControl(TWinControl* AParent, TColor color) : TControl(AParent, color) {
  if (AParent) AParent->FTabList.push_back(this);
}

// Runs while this object's FTabList still exists, so the destroyed children can erase themselves
// from it. The later call in ~TControl then finds nothing left to destroy.
TWinControl::~TWinControl() {
  DetachNative();
  if (TWinControl* parent = Parent()) {
    auto& list = parent->FTabList;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
}

int TWinControl::TabOrder() const {
  const TWinControl* parent = Parent();
  if (!parent) return -1;
  const auto& list = parent->FTabList;
  return static_cast<int>(std::find(list.begin(), list.end(), this) - list.begin());
}

void TWinControl::SetTabOrder(int value) {
  TWinControl* parent = Parent();
  if (!parent) return;
  auto& list = parent->FTabList;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  // With three other children, 10 clamps to 3 (the end) and -2 clamps to 0 (the front).
  const auto place = std::clamp<std::ptrdiff_t>(value, 0, static_cast<std::ptrdiff_t>(list.size()));
  list.insert(list.begin() + place, this);
  parent->ApplyTabOrder();
}

// The first child is placed after nullptr; each following child is placed after the one before it.
void TWinControl::ApplyTabOrder() {
  TNativeControl* previous = nullptr;
  for (TWinControl* child : FTabList) {
    child->Native().PlaceInTabOrder(previous);
    previous = &child->Native();
  }
}

bool TWinControl::Focused() const {
  return Native().Focused();
}

void TWinControl::SetFocus() {
  Native().SetFocus();
}

// --- TPanel

TPanel::TPanel(TWinControl* AParent) : TWinControl(AParent, clBtnFace) {
  // AParent is dereferenced, so a panel needs a parent. The bevel is set separately because
  // AttachNative replays only the state shared by all controls.
  AttachNative(NewNativePanel(*this, *AParent));
  NativeAs<TNativePanel>(*this).SetBevelOuter(FBevelOuter);
}

TPanel::~TPanel() = default;

void TPanel::SetBevelOuter(TBevelCut value) {
  FBevelOuter = value;
  NativeAs<TNativePanel>(*this).SetBevelOuter(value);
}

// --- TLabel

TLabel::TLabel(TWinControl* AParent) : TControl(AParent, clBtnFace) {
  AttachNative(NewNativeLabel(*this, *AParent));
}

TLabel::~TLabel() = default;

void TLabel::SetCaption(const std::string& value) {
  FCaption = value;
  NativeAs<TNativeLabel>(*this).SetCaption(value);
}

// --- TListBox

TListBox::TListBox(TWinControl* AParent) : TWinControl(AParent, clWindow) {
  AttachNative(NewNativeListBox(*this, *AParent));
  // Item height is panel-specific state, so it is pushed to the native side after attaching.
  NativeAs<TNativeListBox>(*this).SetItemHeight(FItemHeight);
}

TListBox::~TListBox() = default;

std::string TListBox::ItemText(int index) const {
  CheckIndex(index, FItems.size());
  return FItems[static_cast<std::size_t>(index)];
}

void TListBox::AddItem(const std::string& text) {
  FItems.push_back(text);
  FDimmed.push_back(false);
  NativeAs<TNativeListBox>(*this).AddItem(text);
}

// Unlike CheckIndex, this allows index == size, which appends.
void TListBox::InsertItem(int index, const std::string& text) {
  if (index < 0 || static_cast<std::size_t>(index) > FItems.size())
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  FItems.insert(FItems.begin() + index, text);
  FDimmed.insert(FDimmed.begin() + index, false);
  // With item 2 selected, inserting at 2 moves it to 3, while inserting at 3 leaves it at 2. A
  // selection of -1 is never changed, because index is non-negative here.
  if (FItemIndex >= index) ++FItemIndex;
  NativeAs<TNativeListBox>(*this).InsertItem(index, text);
}

void TListBox::ClearItems() {
  FItems.clear();
  FDimmed.clear();
  FItemIndex = -1;
  NativeAs<TNativeListBox>(*this).ClearItems();
}

bool TListBox::ItemDimmed(int index) const {
  CheckIndex(index, FItems.size());
  return FDimmed[static_cast<std::size_t>(index)];
}

void TListBox::SetItemDimmed(int index, bool dimmed) {
  CheckIndex(index, FItems.size());
  // An unchanged value makes no native call.
  if (FDimmed[static_cast<std::size_t>(index)] == dimmed) return;
  FDimmed[static_cast<std::size_t>(index)] = dimmed;
  NativeAs<TNativeListBox>(*this).SetItemDimmed(index, dimmed);
}

int TListBox::IndexOfItem(const std::string& text) const {
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (NativeSameText(FItems[i], text)) return static_cast<int>(i);
  return -1;
}

void TListBox::SetItemIndex(int index) {
  // An out-of-range index becomes -1 before the native side sees it, so the native side only gets
  // a valid index or -1.
  FItemIndex = InRange(index, FItems.size()) ? index : -1;
  NativeAs<TNativeListBox>(*this).SetItemIndex(FItemIndex);
}

void TListBox::SetItemHeight(int value) {
  FItemHeight = value;
  NativeAs<TNativeListBox>(*this).SetItemHeight(value);
}

void TListBox::UserClicked(int index) {
  // An index outside the items is ignored and raises no event.
  if (!InRange(index, FItems.size())) return;
  FItemIndex = index;
  // The selection is stored before the handler runs, so the handler reads the new ItemIndex.
  if (FOnClick) GuardedCall([this] { FOnClick(this); });
}

// --- TComboBox

TComboBox::TComboBox(TWinControl* AParent) : TWinControl(AParent, clWindow) {
  AttachNative(NewNativeComboBox(*this, *AParent));
  auto& native = NativeAs<TNativeComboBox>(*this);
  native.SetItemHeight(FItemHeight);
  native.SetDropDownCount(FDropDownCount);
}

TComboBox::~TComboBox() = default;

std::string TComboBox::ItemText(int index) const {
  CheckIndex(index, FItems.size());
  return FItems[static_cast<std::size_t>(index)];
}

void TComboBox::AddItem(const std::string& text) {
  FItems.push_back(text);
  NativeAs<TNativeComboBox>(*this).AddItem(text);
}

void TComboBox::ClearItems() {
  FItems.clear();
  FItemIndex = -1;
  FText.clear();
  NativeAs<TNativeComboBox>(*this).ClearItems();
}

void TComboBox::SetItemIndex(int index) {
  FItemIndex = InRange(index, FItems.size()) ? index : -1;
  // The text follows the selection; with nothing selected it is emptied.
  FText = FItemIndex < 0 ? std::string() : FItems[static_cast<std::size_t>(FItemIndex)];
  NativeAs<TNativeComboBox>(*this).SetItemIndex(FItemIndex);
}

void TComboBox::SetItemHeight(int value) {
  FItemHeight = value;
  NativeAs<TNativeComboBox>(*this).SetItemHeight(value);
}

void TComboBox::SetDropDownCount(int value) {
  FDropDownCount = value;
  NativeAs<TNativeComboBox>(*this).SetDropDownCount(value);
}

void TComboBox::UserPicked(int index) {
  if (!InRange(index, FItems.size())) return;
  FItemIndex = index;
  FText = FItems[static_cast<std::size_t>(index)];
  if (FOnChange) GuardedCall([this] { FOnChange(this); });
}

void TComboBox::UserEdited(const std::string& text) {
  // Typing clears the selection even when the text matches an item.
  FItemIndex = -1;
  FText = text;
  if (FOnChange) GuardedCall([this] { FOnChange(this); });
}

// --- TCheckBox

TCheckBox::TCheckBox(TWinControl* AParent) : TWinControl(AParent, clBtnFace) {
  AttachNative(NewNativeCheckBox(*this, *AParent));
}

TCheckBox::~TCheckBox() = default;

void TCheckBox::SetCaption(const std::string& value) {
  FCaption = value;
  NativeAs<TNativeCheckBox>(*this).SetCaption(value);
}

void TCheckBox::SetChecked(bool value) {
  FChecked = value;
  NativeAs<TNativeCheckBox>(*this).SetChecked(value);
}

// Stores the state the toolkit reports rather than flipping FChecked, so both sides stay in step.
void TCheckBox::UserToggled(bool checked) {
  FChecked = checked;
  if (FOnClick) GuardedCall([this] { FOnClick(this); });
}

// --- TSpeedButton

TSpeedButton::TSpeedButton(TWinControl* AParent) : TControl(AParent, clBtnFace) {
  AttachNative(NewNativeSpeedButton(*this, *AParent));
}

TSpeedButton::~TSpeedButton() = default;

void TSpeedButton::SetGlyph(const TRgbaImage& value) {
  FGlyph = value;
  NativeAs<TNativeSpeedButton>(*this).SetGlyph(value);
}

void TSpeedButton::UserClicked() {
  // The button holds no state that changes on a click, so only the handler runs.
  if (FOnClick) GuardedCall([this] { FOnClick(this); });
}

}  // namespace velora
