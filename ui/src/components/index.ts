
export { Button, IconButton, ToolbarIcon, Chip, LiveDot, QuietAction, TextLink } from './Button';
export type { ButtonVariant } from './Button';
export { Dialog } from './Dialog';
export { Dropdown } from './Dropdown';
export type { DropdownOption } from './Dropdown';
export { Icon } from './Icon';
export { Menu } from './Menu';
export type { MenuItem } from './Menu';
export { Popover, DropdownMenu } from './Popover';
export type { PopoverAnchor, PopoverPlacement } from './Popover';
export { SidebarItem, SidebarIconButton } from './Sidebar';
export { SnackbarProvider, useSnackbar } from './Snackbar';
export { Spinner, ProgressBar } from './Progress';
export { TextField, SearchField } from './TextField';
export { Toggle } from './Toggle';
export { Tooltip } from './Tooltip';
export { useFilesDrop } from './useFilesDrop';
