export function Toggle({ checked, onChange, disabled = false, label }: { checked: boolean; onChange: (next: boolean) => void; disabled?: boolean; label?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      title={label}
      disabled={disabled}
      className={checked ? 'tq-toggle tq-toggle--on' : 'tq-toggle'}
      onClick={() => onChange(!checked)}
    >
      <span className="tq-toggle__knob" />
    </button>
  );
}
