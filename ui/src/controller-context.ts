import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { PageController } from "./controller";

/** The page's controller, for the components that act: buttons and lists. */
export const ControllerContext = createContext<PageController | null>(null);

export function useController(): PageController {
  const controller = useContext(ControllerContext);
  if (!controller) throw new Error("a component that acts must be rendered inside the App");
  return controller;
}
