/** One selectable dictation key: its Windows virtual-key code and its fixed English label. */
export interface HotkeyEntry {
  vk: number;
  label: string;
}

const FUNCTION_KEYS: HotkeyEntry[] = Array.from({ length: 12 }, (_, i) => ({ vk: 112 + i, label: `F${i + 1}` }));

/** The keys the picker offers, in the order it lists them. */
export const HOTKEY_TABLE: readonly HotkeyEntry[] = [
  { vk: 165, label: "Right Alt" },
  { vk: 164, label: "Left Alt" },
  { vk: 163, label: "Right Ctrl" },
  { vk: 162, label: "Left Ctrl" },
  { vk: 161, label: "Right Shift" },
  { vk: 160, label: "Left Shift" },
  { vk: 20, label: "CapsLock" },
  ...FUNCTION_KEYS,
];

/** The label of a key code; a code outside the table (stored by another client, say) reads "Key(n)". */
export function keyLabel(vk: number): string {
  return HOTKEY_TABLE.find((entry) => entry.vk === vk)?.label ?? `Key(${vk})`;
}
