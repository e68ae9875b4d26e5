/* A module library that forgot to export its factory. */
int nofactory_module_version(void);
int nofactory_module_version(void)
{
	return 1;
}
