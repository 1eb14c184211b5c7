// The controls of the form layer. No toolkit type appears here: each control keeps its own
// state and hands what is seen to its toolkit side (platform/forms/Native.h), which one
// library per toolkit implements (platform/qt, platform/win32).
//
// Event rules, the same on every toolkit: changing a control from code raises no event; the
// user's changes raise the control's click or change event, run through the application's
// guard (GuardedCall), after the control's state shows the change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Component.h"
#include "platform/forms/Graphics.h"

namespace velora {

class TNativeControl;
class TWinControl;

// Anything placed on a form. Owned by its parent, which destroys it.
class TControl : public TComponent {
 public:
  ~TControl() override;

  TWinControl* Parent() const { return FParent; }

  // Position within the parent's client area, and size, in pixels.
  int Left() const { return FLeft; }
  int Top() const { return FTop; }
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  void SetBounds(int left, int top, int width, int height);

  // The control's own flag: it is seen while it and every parent are visible.
  bool Visible() const { return FVisible; }
  void SetVisible(bool value);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }

  // The font's colour is the colour of the control's text.
  const TFont& Font() const { return FFont; }
  void SetFont(const TFont& value);
  // Background; a label and a picture button show their parent's background instead.
  TColor Color() const { return FColor; }
  void SetColor(TColor value);

  // For the toolkit's own code and its tests.
  TNativeControl& Native() const { return *FNative; }

 protected:
  // `AParent` null only for a form. The constructor of the concrete class makes the toolkit
  // side and passes it to AttachNative, which hands it the state set so far.
  TControl(TWinControl* AParent, TColor color);
  void AttachNative(std::unique_ptr<TNativeControl> native);
  // Destroys the owned controls, then the toolkit side: call first in the last destructor
  // that still needs the toolkit side.
  void DetachNative();

 private:
  TWinControl* FParent;
  int FLeft = 0;
  int FTop = 0;
  int FWidth = 0;
  int FHeight = 0;
  bool FVisible = true;
  TFont FFont;
  TColor FColor;
  std::unique_ptr<TNativeControl> FNative;
};

// A control that can hold the focus and holds controls of its own.
class TWinControl : public TControl {
 public:
  ~TWinControl() override;

  // Position in the parent's tab order, from 0 in order of creation. Setting it moves the
  // control there and the controls from there on one place back.
  int TabOrder() const;
  void SetTabOrder(int value);

  bool Focused() const;
  void SetFocus();

 protected:
  TWinControl(TWinControl* AParent, TColor color);

 private:
  void ApplyTabOrder();

  std::vector<TWinControl*> FTabList;  // the children that take part, in tab order
};

enum TBevelCut : std::uint8_t { bvNone, bvLowered, bvRaised };

// A plain area with an optional one-pixel bevel; holds other controls.
class TPanel : public TWinControl {
 public:
  explicit TPanel(TWinControl* AParent);
  ~TPanel() override;

  TBevelCut BevelOuter() const { return FBevelOuter; }
  void SetBevelOuter(TBevelCut value);

 private:
  TBevelCut FBevelOuter = bvRaised;
};

// One line of text on the parent's background.
class TLabel : public TControl {
 public:
  explicit TLabel(TWinControl* AParent);
  ~TLabel() override;

  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& value);

 private:
  std::string FCaption;
};

// A single-selection list, items in the order added. OnClick runs once for every change of the
// selection that the user makes, by mouse or keyboard, and again when the user clicks the item
// already selected. The user cannot clear the selection.
class TListBox : public TWinControl {
 public:
  explicit TListBox(TWinControl* AParent);
  ~TListBox() override;

  int ItemCount() const { return static_cast<int>(FItems.size()); }
  // Raises Exception for an index out of range.
  std::string ItemText(int index) const;
  void AddItem(const std::string& text);
  // Puts an item before `index` (ItemCount(): at the end); the selected item stays selected.
  void InsertItem(int index, const std::string& text);
  void ClearItems();
  // The first item whose whole text equals `text` without regard to case, or -1.
  int IndexOfItem(const std::string& text) const;
  // A dimmed item is drawn greyed (a device that went away); it can still be selected.
  bool ItemDimmed(int index) const;
  void SetItemDimmed(int index, bool dimmed);

  // The selected item, or -1. Setting it raises no event; -1 or an index out of range selects
  // nothing.
  int ItemIndex() const { return FItemIndex; }
  void SetItemIndex(int index);

  int ItemHeight() const { return FItemHeight; }
  void SetItemHeight(int value);

  const TNotifyEvent& OnClick() const { return FOnClick; }
  void SetOnClick(TNotifyEvent value) { FOnClick = std::move(value); }

  // Toolkit side: the user selected `index`, or clicked it while it was selected.
  void UserClicked(int index);

 private:
  std::vector<std::string> FItems;
  std::vector<bool> FDimmed;
  int FItemIndex = -1;
  int FItemHeight = 13;
  TNotifyEvent FOnClick;
};

// An editable drop-down list: a text field with a list below it. OnChange runs once when the
// user picks an item and on every edit of the text; typed text leaves no item selected, even
// when it equals an item. Enter adds no item.
class TComboBox : public TWinControl {
 public:
  explicit TComboBox(TWinControl* AParent);
  ~TComboBox() override;

  int ItemCount() const { return static_cast<int>(FItems.size()); }
  // Raises Exception for an index out of range.
  std::string ItemText(int index) const;
  void AddItem(const std::string& text);
  void ClearItems();
  const std::string& Text() const { return FText; }

  // The selected item, or -1 after the user typed. Setting it raises no event; an index out
  // of range selects nothing and empties the text.
  int ItemIndex() const { return FItemIndex; }
  void SetItemIndex(int index);

  int ItemHeight() const { return FItemHeight; }
  void SetItemHeight(int value);
  // Items the open list shows before it scrolls.
  int DropDownCount() const { return FDropDownCount; }
  void SetDropDownCount(int value);

  const TNotifyEvent& OnChange() const { return FOnChange; }
  void SetOnChange(TNotifyEvent value) { FOnChange = std::move(value); }

  // Toolkit side: the user picked item `index`, or changed the text to `text`.
  void UserPicked(int index);
  void UserEdited(const std::string& text);

 private:
  std::vector<std::string> FItems;
  std::string FText;
  int FItemIndex = -1;
  int FItemHeight = 13;
  int FDropDownCount = 8;
  TNotifyEvent FOnChange;
};

// A box with a caption to its right, on the parent's background. OnClick runs when the user
// changes the checked state.
class TCheckBox : public TWinControl {
 public:
  explicit TCheckBox(TWinControl* AParent);
  ~TCheckBox() override;

  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& value);
  // Setting it raises no event.
  bool Checked() const { return FChecked; }
  void SetChecked(bool value);

  const TNotifyEvent& OnClick() const { return FOnClick; }
  void SetOnClick(TNotifyEvent value) { FOnClick = std::move(value); }

  // Toolkit side: the user set the box to `checked`.
  void UserToggled(bool checked);

 private:
  std::string FCaption;
  bool FChecked = false;
  TNotifyEvent FOnClick;
};

// A flat button showing a picture, centred; it never takes the focus. Its hint is kept but not
// shown (hints are not switched on).
class TSpeedButton : public TControl {
 public:
  explicit TSpeedButton(TWinControl* AParent);
  ~TSpeedButton() override;

  const TRgbaImage& Glyph() const { return FGlyph; }
  void SetGlyph(const TRgbaImage& value);
  const std::string& Hint() const { return FHint; }
  void SetHint(const std::string& value) { FHint = value; }

  const TNotifyEvent& OnClick() const { return FOnClick; }
  void SetOnClick(TNotifyEvent value) { FOnClick = std::move(value); }

  // Toolkit side: the user pressed and released the button.
  void UserClicked();

 private:
  TRgbaImage FGlyph;
  std::string FHint;
  TNotifyEvent FOnClick;
};

}  // namespace velora
