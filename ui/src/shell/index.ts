export { invoke, listen, errorText, bridgeIdentity, NO_BRIDGE_ERROR, type ShellBridge, type Unlisten } from "./bridge";
export * as deepLink from "./deep-link";
export { openUrl } from "./opener";
export * as updater from "./updater";
export { relaunch } from "./process";
export { announce } from "./announce";
