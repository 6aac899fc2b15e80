import { act, render, waitFor } from "@testing-library/preact";
import { expect } from "vitest";
import { App } from "../app";
import type { AccountInfo } from "../state";
import { createStore } from "../store";
import { FakeShellBridge, type Answer } from "./fake-shell-bridge";

export const ACCOUNT: AccountInfo = {
  name: "Ada",
  email: "ada@example.com",
  plan: "free",
  planLabel: "Free",
  usageMinutes: 12.5,
  limitMinutes: 60,
  manageUrl: "https://kalvora.example/plans",
};

export const GET_CURRENT = "plugin:deep-link|get_current";
export const OPEN_URL = "plugin:opener|open_url";
export const CALLBACK = "auth_handle_callback_url";
export const ANNOUNCE = "plugin:a11y|announce";

/** What a signed-in user's core answers at first display. */
export const SIGNED_IN: Record<string, Answer> = {
  auth_status: true,
  get_account: ACCOUNT,
  get_hotkey: { vk: 165 },
  set_locale: null,
  [GET_CURRENT]: null,
  get_dictations: [],
  [ANNOUNCE]: null,
};

/** The whole page over a fake bridge that answers like SIGNED_IN unless told otherwise. */
export function mount(answers: Record<string, Answer> = {}) {
  const bridge = new FakeShellBridge({ ...SIGNED_IN, ...answers }).install();
  const store = createStore();
  const view = render(<App store={store} />);
  const q = <E extends Element = HTMLElement>(selector: string) => view.container.querySelector<E>(selector);
  const qa = <E extends Element = HTMLElement>(selector: string) => [...view.container.querySelectorAll<E>(selector)];
  return { bridge, store, view, q, qa };
}

export async function firstDisplayDone() {
  await waitFor(() => expect(document.documentElement.dataset.firstDisplay).toBe("done"));
}

/** Mounted and past its first display. */
export async function mounted(answers: Record<string, Answer> = {}) {
  const page = mount(answers);
  await firstDisplayDone();
  return page;
}

/** Lets answers that are chains of promises run through, also with a stopped clock. */
export function settle() {
  return act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}
