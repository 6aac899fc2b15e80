import { describe, expect, it, vi } from "vitest";
import { FakeShellBridge, rejectWith } from "../test/fake-shell-bridge";
import { deepLink, errorText, invoke, listen, NO_BRIDGE_ERROR, openUrl } from "./index";

describe("shell wrappers without a bridge", () => {
  it.each([
    ["invoke", () => invoke("auth_status")],
    ["listen", () => listen("hotkey-press", () => {})],
    ["deepLink.getCurrent", () => deepLink.getCurrent()],
    ["deepLink.onOpenUrl", () => deepLink.onOpenUrl(() => {})],
    ["openUrl", () => openUrl("https://example.com/")],
  ])("%s rejects with the no-bridge text instead of throwing", async (_name, call) => {
    let result: Promise<unknown> | undefined;
    expect(() => {
      result = call();
    }).not.toThrow();
    await expect(result).rejects.toBe(NO_BRIDGE_ERROR);
    expect(NO_BRIDGE_ERROR).toContain("window.__SHELL__");
  });

  it("uses a bridge installed after the module was loaded", async () => {
    await expect(invoke("auth_status")).rejects.toBe(NO_BRIDGE_ERROR);
    new FakeShellBridge({ auth_status: true }).install();
    await expect(invoke("auth_status")).resolves.toBe(true);
  });
});

describe("shell wrappers over the bridge", () => {
  it("sends the command with its arguments, or an empty object when it has none", async () => {
    const bridge = new FakeShellBridge({ set_locale: null, get_hotkey: { vk: 112 } }).install();
    await invoke("set_locale", { locale: "de" });
    await expect(invoke("get_hotkey")).resolves.toEqual({ vk: 112 });
    expect(bridge.calls).toEqual([
      { kind: "invoke", name: "set_locale", args: { locale: "de" } },
      { kind: "invoke", name: "get_hotkey", args: {} },
    ]);
  });

  it("passes the core's error text through unchanged", async () => {
    new FakeShellBridge({ auth_status: rejectWith("keyring get: no secret service") }).install();
    await expect(invoke("auth_status")).rejects.toBe("keyring get: no secret service");
  });

  it("turns a bridge that throws synchronously into a rejection", async () => {
    window.__SHELL__ = {
      invoke: () => {
        throw new Error("bridge broke");
      },
      listen: () => Promise.resolve(() => {}),
    };
    await expect(invoke("auth_status")).rejects.toThrow("bridge broke");
  });

  it("opens a URL through the opener facility", async () => {
    const bridge = new FakeShellBridge({ "plugin:opener|open_url": null }).install();
    await openUrl("https://kalvora.example/plans");
    expect(bridge.invoked("plugin:opener|open_url")).toEqual([{ url: "https://kalvora.example/plans" }]);
  });

  it.each([
    [["kalvora://auth?a=1", "kalvora://auth?b=2"], ["kalvora://auth?a=1", "kalvora://auth?b=2"]],
    [[], []],
    [null, null],
  ])("deepLink.getCurrent answers %j as %j", async (answer, expected) => {
    const bridge = new FakeShellBridge({ "plugin:deep-link|get_current": answer }).install();
    await expect(deepLink.getCurrent()).resolves.toEqual(expected);
    expect(bridge.invoked("plugin:deep-link|get_current")).toEqual([{}]);
  });

  it("deepLink.onOpenUrl delivers each URL list until unlistened", async () => {
    const bridge = new FakeShellBridge().install();
    const handler = vi.fn();
    const unlisten = await deepLink.onOpenUrl(handler);
    expect(bridge.calls).toEqual([{ kind: "listen", name: "deep-link://new-url" }]);

    bridge.emit("deep-link://new-url", ["kalvora://auth?token=x"]);
    bridge.emit("deep-link://new-url", "not a list");
    unlisten();
    bridge.emit("deep-link://new-url", ["kalvora://late"]);

    expect(handler.mock.calls).toEqual([[["kalvora://auth?token=x"]], [[]]]);
    expect(bridge.unlistened).toEqual(["deep-link://new-url"]);
  });
});

describe("errorText", () => {
  it.each([
    ["request failed: timeout", "request failed: timeout"],
    [new Error("boom"), "boom"],
    [42, "42"],
    ["", ""],
  ])("shows %j as %j", (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
