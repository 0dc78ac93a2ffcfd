// The page root: the popover view for ?view=popover (on a transparent page), else the main view. In the
// shipped bundle a page without the application's bridge shows only the title bar and an error line.
import { inShell } from "./bridge";
import { translate } from "./texts";
import { theme } from "./theme";
import { MainView } from "./views/MainView";
import { PopoverView } from "./views/PopoverView";
import { CenteredStack, TitleBar } from "./views/shared";

declare const __QUON_DEMO__: boolean;

export function isPopover(search: string): boolean {
  return new URLSearchParams(search).get("view") === "popover";
}

export function NoBridge() {
  return (
    <div style={{ height: "100%", display: "flex", flexDirection: "column", fontFamily: theme.font, color: theme.text }}>
      <TitleBar />
      <CenteredStack>
        <p role="alert" style={{ margin: 0, fontSize: 15, color: theme.dim, textAlign: "center" }}>
          {translate("status.noBridge")}
        </p>
      </CenteredStack>
    </div>
  );
}

export function AppRoot({ popover }: { popover: boolean }) {
  if (!__QUON_DEMO__ && !inShell()) return <NoBridge />;
  return popover ? <PopoverView /> : <MainView />;
}
